"""The login and password-change routes of the authentication database.

"/auth/token" is the token URL the bearer scheme advertises, so it takes the OAuth2 password form.
"""

from typing import Annotated

from fastapi import Depends
from fastapi.security import OAuth2PasswordRequestForm
from sqlmodel.ext.asyncio.session import AsyncSession

from ...auth.sindrel import AuthRouter
from ...services.corbish import AuthService
from ...services.ravolt import DBEngineService
from ...utils.gordell import ResponseUtil
from ..entity_table.auth_user import AuthLogin, AuthModifyPassword, AuthUserResponse

router = AuthRouter(prefix="/auth", tags=["auth"])

# Closed once the route's answer is built, as the current-user lookup's is: with the same scope, both
# take the one session of the request.
AuthSession = Annotated[AsyncSession, Depends(DBEngineService.get_auth_async_session, scope="function")]


@router.post("/token", auth=False, summary="登录, 获取访问令牌")
async def login(form: Annotated[OAuth2PasswordRequestForm, Depends()], db: AuthSession):
    token = await AuthService.login(db=db, auth_login=AuthLogin(user_name=form.username, pass_word=form.password))
    return ResponseUtil.success(data={"access_token": token, "token_type": "bearer"})


@router.put("/password", auth=True, summary="修改当前用户的密码")
async def modify_password(
    password_model: AuthModifyPassword,
    db: AuthSession,
    current_user: Annotated[AuthUserResponse, Depends(AuthService.get_current_user)],
):
    # The session is the one the current user was loaded with: one per request.
    await AuthService.modify_password(db, password_model=password_model, current_user=current_user)
    return ResponseUtil.success()
